#pragma once

// Only what carries VELQUIN_EXPORT is visible outside libvelquin.so; everything else stays inside.
#define VELQUIN_HIDDEN __attribute__((visibility("hidden")))

#if defined(VELQUIN_STATIC)
#define VELQUIN_EXPORT
#elif defined(VELQUIN_BUILDING)
#define VELQUIN_EXPORT __attribute__((visibility("default")))
#else
#define VELQUIN_EXPORT
#endif
