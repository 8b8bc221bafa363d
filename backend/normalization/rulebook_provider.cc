#include "normalization/rulebook_provider.h"

#include "normalization/rulebook_engine_cache.h"
#include "normalization/rulebook_spec.h"

namespace normalization {

void InitRuleBookProvider() {
  // Each pattern is built on its first match.
  IsSafeBookName(kNoopBookName);
  IsBookVersion(kDefaultBookVersion);
  DefaultOSRelocationRuleEngine();
}

}  // namespace normalization
