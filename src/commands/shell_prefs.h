#pragma once
// The Preferences page's switches and reset buttons, and the one-time offer
// of the video tutorials.
#include <string>

#include "commands/table.h"
#include "i18n/language.h"

namespace zanfo::commands {

// The offer's texts in a language, the menu path filled in.
std::string tutorials_offer_text(i18n::UiLanguage lang);

void set_about_auto_open(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void set_check_updates(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void set_remember_layout(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void reset_layout(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void tutorials_offer(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void tutorials_notice_reset(platform::Application&, const platform::CommandRequest&, const platform::Responder&);

}  // namespace zanfo::commands
