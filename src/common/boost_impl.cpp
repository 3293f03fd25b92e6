// The one translation unit that compiles Asio, Asio SSL, Beast, JSON and URL
// (separate compilation keeps every other file's build light; compiling JSON
// and URL here instead of loading their shared libraries leaves the linker
// only the parts the program uses).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
