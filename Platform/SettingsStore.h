#pragma once
// The application's user defaults on Linux: one JSON object in
// $XDG_CONFIG_HOME/Tarnwell/defaults.json (~/.config when XDG_CONFIG_HOME is unset or not
// absolute), shared by the application and the update kit.
//
// Reading never fails: a missing file, a file that is not a JSON object, or a value of the wrong
// type reads as absent. Every change is a read-modify-write under a mutex (threads of this
// process) and an exclusive flock on "<file>.lock" (other processes and other copies of this
// code in the same process); the new contents go to "<file>.tmp" (0600, O_NOFOLLOW), are
// fsync'd and renamed over the file, so a writer killed at any point leaves the old or the new
// object, never a mix. Keys this program does not know are kept as they were.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

class SettingsStore {
public:
    // A store over the file at `path`; the folder is made (0700) on the first write.
    explicit SettingsStore(std::string path);

    // $XDG_CONFIG_HOME/Tarnwell/defaults.json, or ~/.config/Tarnwell/defaults.json.
    static std::string DefaultPath();
    // The store at DefaultPath() as it was on first use.
    static SettingsStore& Shared();

    const std::string& Path() const { return m_path; }

    // The whole object as stored; an empty object when there is none or it is not an object.
    nlohmann::json Snapshot() const;
    std::optional<bool> GetBool(const std::string& key) const;
    std::optional<std::string> GetString(const std::string& key) const;

    // Each answers false when the change could not be stored (the file keeps its old contents).
    bool SetBool(const std::string& key, bool value);
    bool SetString(const std::string& key, const std::string& value);
    bool Remove(const std::string& key);
    // Applies `change` to the current object (an empty one when the file holds none) and stores
    // the result. `change` runs with the lock held: keep it short, and do not call the store.
    bool Update(const std::function<void(nlohmann::json& object)>& change);

private:
    nlohmann::json ReadObject() const;
    bool WriteObject(const nlohmann::json& object) const;

    std::string m_path;
    mutable std::mutex m_mutex;
};

}  // namespace platform
