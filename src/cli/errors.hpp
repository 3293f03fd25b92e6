// The command line's failures that Dispatch tells apart, as error codes of one category.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace vantrel::cli {

enum class Errc {
  // FlagSet::Parse: help was asked for and the flags do not define it.
  help = 1,
  // A command's failure whose reason it has logged already: nothing more is printed.
  reported,
};

const boost::system::error_category& Category();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

}  // namespace vantrel::cli

template <>
struct boost::system::is_error_code_enum<vantrel::cli::Errc> : std::true_type {};
