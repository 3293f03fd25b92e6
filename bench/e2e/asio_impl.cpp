// Asio's compiled part for the program benchmarks, which link nothing of the
// product (the project builds Asio separately, BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
