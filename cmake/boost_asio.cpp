// The functions of Asio that are not templates, compiled once for the whole tree.
#include <boost/asio/impl/src.hpp>
