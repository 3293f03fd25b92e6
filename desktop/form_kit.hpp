// Small building blocks for the desktop form.
//
// A form is a vertical stack with an 8-pixel inset; a section is a bold header over a label
// column (right-aligned) and a control column (left-aligned), 20 pixels apart, rows 24 pixels
// high and 12 pixels apart.
#pragma once

#include <QString>

class QGridLayout;
class QLineEdit;
class QVBoxLayout;
class QWidget;

namespace vantrel::desktop {

// Gives `owner` the form's vertical layout and returns it.
QVBoxLayout* MakeForm(QWidget& owner);

class FormSection {
 public:
  // Appends a section with the bold `header` to `form`.
  FormSection(QVBoxLayout& form, const QString& header);

  // Appends a row: the label text and the control, both 24 pixels high.
  void AddRow(const QString& label, QWidget* control);

 private:
  QGridLayout* grid_ = nullptr;
  int rows_ = 0;
};

// Shows a text field unchanged when `isDisabled` is false, disabled and with grey text when true.
// The field keeps its text either way.
void disableInput(QLineEdit& field, bool isDisabled);

}  // namespace vantrel::desktop
