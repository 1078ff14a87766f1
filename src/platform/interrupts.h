// Holding off the interrupts that would end the program part-way through
// replacing clients.txt: Ctrl-C, a hang-up, a termination request, a closed
// console window, and on Linux every other signal that ends a program.
#pragma once

// From here until release_interrupts, an interrupt that arrives is kept
// pending instead of ending the program. Calls do not nest.
void hold_interrupts();

// Ends the hold: an interrupt that arrived during it now acts as it would
// have, which usually ends the program here.
void release_interrupts();
