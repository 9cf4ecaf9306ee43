// Asio's compiled part (see CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
