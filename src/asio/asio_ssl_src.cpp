// The compiled part of Asio's TLS layer (see CMakeLists.txt).
#include <boost/asio/ssl/impl/src.hpp>
