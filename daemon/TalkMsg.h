// The "/talk" omsg service: its start and the routes of the components that exist.
#pragma once

// Starts the service and registers the routes; ends the process with status -1 when the
// service cannot start. 0.
int talk_msg_init();

void orvik_talk_run(const char* body);
void orvik_talk_version(const char* body);
