/*
 * Sets both environment variables before the first read of the editor address, which fixes it,
 * then installs a cache built for that same address under the given folder.
 */
#include "support/editor_origin.h"

#include "editor_cache/store.h"
#include "rete/editor_address.h"

namespace zanfo::test {

EditorOrigin::EditorOrigin(const std::string& editor_origin, const std::filesystem::path& cache_root) {
  dev = std::make_unique<ScopedEnv>("ZANFO_EDITOR", "dev");
  origin = std::make_unique<ScopedEnv>("ZANFO_EDITOR_DEV_ORIGIN", editor_origin);
  (void)rete::EDITOR_URL();
  auto cache = editor_cache::make_editor_cache(cache_root, rete::EDITOR_URL(), nullptr);
  if (cache) editor_cache::EDITOR_CACHE.set(std::move(*cache));
}

}  // namespace zanfo::test
