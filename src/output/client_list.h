// The client list file: the roster turned into the KeyValues text that the
// game server's administration add-on reads as clients.txt.
#pragma once

#include <cstddef>

#include "interview/roster.h"
#include "platform/failure_reason.h"

// Room for the longest client list that ten admins can give.
inline constexpr std::size_t client_list_capacity = 16384;

// The file's text, with "\n" for each line break.
struct client_list_text {
  char bytes[client_list_capacity];
  std::size_t size;
};

// Appends the player block of entry, the admin at position (1 to 10).
void write_player_block(client_list_text& text, const admin_entry& entry, int position);

// Sets text to the whole file for slots 1 to admins.count (1 to max_admins).
void format_client_list(const roster& admins, client_list_text& text);

// The name of the list's file, in the current folder.
inline constexpr const char* client_list_file = "clients.txt";

// Replaces clients.txt in the current folder with the file for admins. On
// failure the old file is left as it was and why says what failed and why.
bool write_client_list(const roster& admins, failure_reason& why);
