// Failures.
#include "common/failure.hpp"

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace vantrel {

Failure Failure::Prefixed(std::string_view prefix) const& {
  return Failure(*this).Prefixed(prefix);
}

Failure Failure::Prefixed(std::string_view prefix) && {
  text.insert(0, prefix);
  return std::move(*this);
}

Failure Failure::Suffixed(std::string_view suffix) && {
  text.append(suffix);
  return std::move(*this);
}

void throw_exception_from_error(const Failure& failure, const boost::source_location& loc) {
  boost::throw_exception(boost::system::system_error(failure.code, failure.text), loc);
}

}  // namespace vantrel
