// The operating-system layer: what Varnix needs of the OS that differs between Windows and POSIX.
// Only this folder has #ifdef for the operating system; each concept has its own header here.
#pragma once
