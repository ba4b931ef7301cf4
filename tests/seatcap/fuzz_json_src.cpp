// Boost.JSON compiled into the fuzz target, so that it needs no prebuilt library.
#include <boost/json/src.hpp>
