// Boost.URL compiled into this program once (its header-only mode), so the
// native and the Windows builds use the same code without a separate library.
#include <boost/url/src.hpp>
