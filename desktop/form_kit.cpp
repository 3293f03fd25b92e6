// Form layout helpers on Qt layouts.
#include "form_kit.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QVBoxLayout>

namespace vantrel::desktop {

namespace {

// Lays the form out as nested layouts: MakeForm puts a vertical stack on the owner, each
// FormSection appends a header and a two-column grid to it, and AddRow fills that grid downwards.
// The owner widget becomes the Qt parent of the labels and controls.
constexpr int kFormInset = 8;
constexpr int kColumnSpacing = 20;
constexpr int kRowSpacing = 12;
constexpr int kRowHeight = 24;

}  // namespace

QVBoxLayout* MakeForm(QWidget& owner) {
  auto* form = new QVBoxLayout(&owner);
  form->setContentsMargins(kFormInset, kFormInset, kFormInset, kFormInset);
  form->setSpacing(kFormInset);
  return form;
}

FormSection::FormSection(QVBoxLayout& form, const QString& header) {
  auto* title = new QLabel(header);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  form.addWidget(title);

  grid_ = new QGridLayout;
  grid_->setHorizontalSpacing(kColumnSpacing);
  grid_->setVerticalSpacing(kRowSpacing);
  // Spare width goes to the control column, so the labels keep their natural width.
  grid_->setColumnStretch(1, 1);
  form.addLayout(grid_);
}

void FormSection::AddRow(const QString& label, QWidget* control) {
  auto* text = new QLabel(label);
  text->setFixedHeight(kRowHeight);
  control->setFixedHeight(kRowHeight);
  grid_->addWidget(text, rows_, 0, Qt::AlignRight | Qt::AlignVCenter);
  grid_->addWidget(control, rows_, 1, Qt::AlignVCenter);  // fills the column
  // Holds the next free row; without the step, the next label and control would land in the same
  // cells.
  ++rows_;
}

void disableInput(QLineEdit& field, bool isDisabled) {
  field.setEnabled(!isDisabled);
  if (isDisabled) {
    QPalette grey = field.palette();
    grey.setColor(QPalette::Disabled, QPalette::Text, Qt::gray);
    field.setPalette(grey);
  } else {
    // An empty palette drops the grey override, so the field follows its inherited colours again.
    field.setPalette(QPalette());
  }
}

}  // namespace vantrel::desktop
