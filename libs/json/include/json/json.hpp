#pragma once

// The strict JSON library: values, the reader, the writers and JSON Pointer.

#include "json/error.hpp"
#include "json/pointer.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
