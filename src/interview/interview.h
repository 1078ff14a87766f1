// The questions about one admin.
#pragma once

#include "interview/dialogue.h"
#include "interview/roster.h"

// Asks the questions about the admin at position of count and fills entry.
void interview_admin(console& con, admin_entry& entry, int position, int count);
