#pragma once

// Stand-in for the closed resource library: resource files of a module for the user's
// language, and callbacks when that language changes.
//
// A module's resources live in a resource folder: FOLIO_RESOURCE_DIR when set, otherwise the
// "Resources" folder beside the module's folder (<module dir>/../Resources). A file for the
// language L is looked up as <folder>/<L>.lproj/<name>, then as <folder>/<name>. The language is
// FOLIO_LANGUAGE when set, otherwise the language part of LANG, otherwise "en".

#include <cstdint>

typedef struct FolioModule* ModuleHandle;

// Module paths arrive in the helper's wide form: each byte below 0x80 as itself, each byte
// from 0x80 as U+F800 plus the byte. A null path only initialises the library and gives null.
ModuleHandle OpenModule(const unsigned short* path);
void CloseModule(ModuleHandle module);
// The named file for the current language, allocated with new[]; null when there is none.
unsigned char* LoadFile(ModuleHandle module, const char* name, const char* reserved, std::uint32_t* size);
// The callback is called once at once for the language in force, then at every change.
void SubscribeLanguageEvents(void (*callback)());
void UnsubscribeLanguageEvents(void (*callback)());

// Stand-in controls: change the language (every subscriber is called) and read the module's
// narrow path back.
void Folio_SetLanguage(const char* language);
const char* Folio_ModulePath(ModuleHandle module);
int Folio_SubscriberCount();
