// The one translation unit that compiles Asio, Asio SSL, Beast and JSON
// (separate compilation keeps every other file's build light; compiling JSON
// here instead of loading its shared library leaves the linker only the parts
// the program uses). Boost.URL has its own unit, boost_url_impl.cpp.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
