// Signal machinery shared by both acquisition programs' exec tasks.
//
// SIGINT (data ready), SIGUSR1 and SIGUSR2 (action tables) are handled only
// by the control loop; every other thread blocks them first.
#pragma once

// Adds SIGINT, SIGUSR1 and SIGUSR2 to the calling thread's blocked set.
void signal_block();
