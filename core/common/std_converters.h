#pragma once

// Sets up the process locale from the environment and the process-wide number formatters. Both
// names are accepted and not used. Called once by a program's start-up, on the main thread.
void InitStdConverters(const char* localeName, const char* codePageName);
// Destroys the formatters; safe when there are none.
void DeleteStdConverters();
