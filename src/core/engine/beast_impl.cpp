// Beast's own code, compiled once here instead of inline in the controller
// client and the streams (BOOST_BEAST_SEPARATE_COMPILATION is defined for the
// whole build).
#include <boost/beast/src.hpp>
