// The secret marker is a header of its own; this file gives its library a body.

#include "redacted/redacted.hpp"
