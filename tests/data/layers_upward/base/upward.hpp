// A foundation header that reaches up into the study: the check must refuse it.
#pragma once
#include "tessaron/study/core.hpp"
