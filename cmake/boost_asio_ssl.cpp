// The functions of Asio's TLS layer that are not templates, compiled once for the whole tree.
#include <boost/asio/ssl/impl/src.hpp>
