#include <sys/stat.h>

#include "agent/api.h"
#include "base/files.h"
#include "base/json.h"

namespace agent {
namespace {

// The record is two short strings; no real one comes near this size.
constexpr size_t kStateLimit = 64 * 1024;

const base::Error& ErrStateIncomplete() {
  static const base::Error err = base::NewError("device agent state is incomplete");
  return err;
}

}  // namespace

bool ValidDeviceID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<State> LoadState(const std::string& path) {
  // A save cut short may have left the token in a stray copy.
  base::RemoveAtomicWriteLeftovers(path);
  // Only a save puts a file here, by rename: anything else in its place (a
  // FIFO, a link, a huge file) is refused without being waited on.
  auto data = base::ReadRegularFile(path, kStateLimit + 1, /*follow_links=*/false);
  if (!data) return data.error();
  if (data->size() > kStateLimit) return base::NewError("device agent state is too large");
  auto doc = base::json::ParseExact(*data);
  if (!doc) return doc.error();
  State st;
  if (!base::json::GetString(*doc, "device_id", st.DeviceID) ||
      !base::json::GetString(*doc, "agent_token", st.AgentToken)) {
    return base::NewError("invalid device agent state: unexpected JSON type");
  }
  // The id goes unescaped into every bearer-token path, so anything that
  // could change the path's meaning counts as no id at all.
  if (st.AgentToken.empty() || !ValidDeviceID(st.DeviceID)) return ErrStateIncomplete();
  return st;
}

base::Error saveState(const std::string& path, const State& state) {
  base::json::Value v = base::json::Value::object();
  v["device_id"] = state.DeviceID;
  v["agent_token"] = state.AgentToken;
  auto data = base::json::Write(v);
  if (!data) return data.error();
  if (auto err = base::MkdirAll(base::Dirname(path), 0700)) return err;
  // A torn write would lose the only credential once the claim code is
  // spent, so the file is replaced whole; the new file is always 0600.
  return base::WriteFileAtomic(path, *data, 0600);
}

}  // namespace agent
