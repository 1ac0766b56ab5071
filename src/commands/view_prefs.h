#pragma once
// The view and language preferences: panels, zoom, the editor language.
#include <expected>
#include <optional>
#include <string>

#include "commands/table.h"
#include "lib/settings.h"

namespace zanfo::commands {

// The zoom report as stored: "fitPage", "fitWidth", or "zoom" with a finite
// percentage rounded half away from zero into 25..400.
std::optional<Zoom> reported_zoom(std::string_view mode, std::optional<double> percent);

void panel_preferences(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void report_zoom(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void set_open_zoom(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void zoom_on_open(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void editor_language(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void set_editor_language(platform::Application&, const platform::CommandRequest&, const platform::Responder&);

}  // namespace zanfo::commands
