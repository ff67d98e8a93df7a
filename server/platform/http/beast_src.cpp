// The one compiled copy of Asio and Beast (both are built with their separate-compilation switch).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
