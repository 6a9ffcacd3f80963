#pragma once
// Starting a program at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/ID.desktop).
#include <string>

namespace platform {

// $XDG_CONFIG_HOME when it is an absolute path, else the home directory's ".config"; "" when
// neither can be had.
std::string UserConfigHome();

// One argument of a desktop entry's Exec key: quoted when it holds a reserved character, with
// "%" doubled and the string escapes applied, so that a launcher gets `argument` back verbatim.
std::string DesktopExecArgument(const std::string& argument);

class AutostartEntry {
public:
    // `id` names the file, `name` is the entry's Name, `program` the executable to start.
    AutostartEntry(std::string id, std::string name, std::string program);

    std::string Path() const;
    // Present and neither hidden (Hidden=true) nor switched off (X-GNOME-Autostart-enabled=false).
    bool IsEnabled() const;
    // Writes the entry (through a temporary file and a rename) or removes it; false on failure.
    bool SetEnabled(bool enabled) const;

private:
    std::string m_id, m_name, m_program;
};

}  // namespace platform
