// Texts of the command line's error codes.
#include "cli/errors.hpp"
#include "common/text_category.hpp"

#include <string>

namespace vantrel::cli {
namespace {

std::string_view CliTexts(int ev) {
  switch (static_cast<Errc>(ev)) {
    case Errc::help: return "flag: help requested";
    case Errc::reported: return "failure already reported";
  }
  return "cli error";
}

}  // namespace

const boost::system::error_category& Category() {
  static const TextCategory category("cli", &CliTexts);
  return category;
}

}  // namespace vantrel::cli
