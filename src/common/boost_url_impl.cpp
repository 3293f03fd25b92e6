// Boost.URL, compiled into the program instead of loaded as a shared library,
// and built as that library is: without its internal assertions. Some of them
// (Boost 1.81) fail on text the parser goes on to handle or refuse, such as a
// NUL byte after "scheme:"; they would end the program on outside input.
// Without the precompiled headers, so that no URL header is seen with them on.
#define BOOST_DISABLE_ASSERTS
#include <boost/url/src.hpp>
