// Classical PoD from inspection trials on specimens with known flaws:
// censored signal response with false calls, hit/miss with four links and
// Wald or likelihood-ratio bounds, demonstrations by Clopper–Pearson, and
// their figures. One include for all of tessaron::trials.
#pragma once

#include "tessaron/trials/demonstration.hpp"
#include "tessaron/trials/hit_miss.hpp"
#include "tessaron/trials/plots.hpp"
#include "tessaron/trials/pod_model.hpp"
#include "tessaron/trials/signal_response.hpp"
