#pragma once
// The ordered layout: categories in display order, channels grouped by
// category in the categories' order, and the nine commands with which
// holders of "manage_channels" edit it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/command.h"
#include "session/model.h"
#include "session/server.h"
#include "util/result.h"

namespace pelmar::rooms {

inline constexpr size_t maxChannels = 200;  // temporary rooms included
inline constexpr size_t maxCategories = 50;
inline constexpr size_t maxNameChars = 32;
inline constexpr size_t maxTopicChars = 200;

// ---- The ordering rules, on plain lists.

// Restores the ordering invariant: a stable sort of the channels by the
// index of their category (an unknown category sorts as index 0).
void sortChannels(const std::vector<session::category>& categories, std::vector<session::channel>& channels);

// Moves the channel into the category, before the channel that is `index`-th
// (from 0) among that category's other channels; an index out of that range
// puts it last in the category. False, changing nothing, when the channel or
// the category does not exist.
bool moveChannel(const std::vector<session::category>& categories, std::vector<session::channel>& channels,
                 const std::string& channelId, const std::string& categoryId, int64_t index);

// Moves the category to `index`, clamped to the list. False when it does not exist.
bool moveCategory(std::vector<session::category>& categories, std::vector<session::channel>& channels,
                  const std::string& categoryId, int64_t index);

// ---- Commands

// The nine layout commands.
inline constexpr std::array<std::string_view, 9> layoutCommands = {
    "create_channel", "update_channel", "delete_channel", "move_channel", "set_moderated",
    "create_category", "rename_category", "delete_category", "move_category",
};
bool isLayoutCommand(std::string_view type);

// Runs one layout command: the change, then the ordering sort, the removal of
// what deleted channels leave behind, persistLayoutLocked, a state broadcast
// and "done". The caller has checked "manage_channels". Unknown types are
// answered "Неизвестная команда".
Status layoutLocked(session::server& srv, session::session& s, const session::command& cmd);

// Writes the categories and every non-temporary channel to the store in one
// transaction; a failure is logged and otherwise ignored.
void persistLayoutLocked(session::server& srv);

}  // namespace pelmar::rooms
