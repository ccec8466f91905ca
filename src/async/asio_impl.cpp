// Asio's own code, compiled once here instead of inline in every unit that
// uses it (BOOST_ASIO_SEPARATE_COMPILATION is defined for the whole build).
#include <boost/asio/impl/src.hpp>
