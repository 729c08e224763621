// The functions of Beast that are not templates, compiled once for the whole tree.
#include <boost/beast/src.hpp>
