/*
 * Keeps a process-wide map from runtime name to factory, seeded with the llamacpp, ollama and vllm
 * factories on first use. RegisterRuntime adds to that same map, and NewRuntime calls the factory
 * found under a name. AvailableRuntimeNames builds every registered adapter once with empty
 * options to ask whether it is usable.
 */
#include "adapters/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "adapters/ollama.h"
#include "adapters/unmanaged.h"

namespace adapters {

namespace {

std::map<std::string, RuntimeFactory>& Registry();

void Add(std::map<std::string, RuntimeFactory>& registry, const std::string& name, RuntimeFactory factory) {
  // A duplicate name aborts the program rather than replacing the earlier factory.
  if (registry.count(name) != 0) {
    std::fprintf(stderr, "runtime factory already registered: %s\n", name.c_str());
    std::abort();
  }
  registry.emplace(name, std::move(factory));
}

// Filled once, on first use, before any reader sees it; read-only after.
std::map<std::string, RuntimeFactory>& Registry() {
  // A function-local static is initialised once, even when it is first reached from several
  // threads.
  static std::map<std::string, RuntimeFactory> registry = [] {
    std::map<std::string, RuntimeFactory> r;
    Add(r, "llamacpp", [](const RuntimeOptions& o) {
      auto a = std::make_shared<LlamaCPP>();
      a->LoopbackURL = o.LoopbackURL;
      return std::shared_ptr<RuntimeAdapter>(a);
    });
    Add(r, "ollama", [](const RuntimeOptions& o) {
      auto a = std::make_shared<Ollama>();
      a->LoopbackURL = o.LoopbackURL;
      a->Progress = o.Progress;
      return std::shared_ptr<RuntimeAdapter>(a);
    });
    Add(r, "vllm", [](const RuntimeOptions& o) {
      auto a = std::make_shared<VLLM>();
      a->LoopbackURL = o.LoopbackURL;
      return std::shared_ptr<RuntimeAdapter>(a);
    });
    return r;
  }();
  return registry;
}

}  // namespace

void RegisterRuntime(const std::string& name, RuntimeFactory factory) { Add(Registry(), name, std::move(factory)); }

base::Result<std::shared_ptr<RuntimeAdapter>> NewRuntime(const std::string& name, const RuntimeOptions& options) {
  auto& registry = Registry();
  auto it = registry.find(name);
  if (it == registry.end()) {
    return base::NewError("approved runtime " + base::Quote(name) + " is not installed in this Device Agent");
  }
  // Each call builds a fresh adapter from the given options.
  return it->second(options);
}

base::json::Value AvailableRuntimeNames() {
  std::vector<std::string> names;
  for (const auto& [name, factory] : Registry()) {
    // Default options leave LoopbackURL empty, so each adapter is judged by its default endpoint.
    if (factory(RuntimeOptions{})->Available()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  base::json::Value list = base::json::Value::array();
  for (const auto& n : names) {
    base::json::Value entry = base::json::Value::object();
    entry["name"] = n;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace adapters
