// Texts of the command line's error codes.
#include "cli/errors.hpp"

#include <string>

namespace vantrel::cmds {
namespace {

// Boost's category base has a protected, non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CliCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "cli"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::help: return "flag: help requested";
      case Errc::reported: return "failure already reported";
    }
    return "cli error";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& Category() {
  static const CliCategory category;
  return category;
}

}  // namespace vantrel::cmds
