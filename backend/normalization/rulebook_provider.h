// The start-up of the rule book provider; its parts are in
// rulebook_spec.h (book names), rulebook_search_path.h (book files),
// rulebook_listing.h, rulebook_binding.h and rulebook_engine_cache.h.
#pragma once

namespace normalization {

// Builds the name patterns and loads the default engine
// (DefaultOSRelocationRuleEngine), so that its load status and log line come
// before requests are served.
void InitRuleBookProvider();

}  // namespace normalization
