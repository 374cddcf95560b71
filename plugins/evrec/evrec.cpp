// A sample event plug-in. Its name is "evrec:" followed by its parameter, so copies
// under other file names load side by side. Each event it receives is appended as one
// line source|code|name|level|argc|arg0 to the file named by the parameter (nothing
// is written when the parameter is empty); closing it appends the word closed. The
// first argument, when there is one, must be a string.
//
// Build variants, one macro each, exercise the loader's checks: EVREC_NO_NAME gives
// no name, EVREC_FAIL_INIT fails its initialisation, EVREC_NO_TRIGGER gives no trigger,
// EVREC_FIXED_NAME always reports the same name, EVREC_NO_ENTRY has no entry point.
#include <cstdio>
#include <string>

#include "foundation/event.h"

namespace {

std::string gFile;

void appendLine(const std::string &line)
{
    if (gFile.empty())
        return;
    if (FILE *fp = fopen(gFile.c_str(), "a")) {
        fputs(line.c_str(), fp);
        fputc('\n', fp);
        fclose(fp);
    }
}

[[maybe_unused]] int evrecTrigger(const char *source, int code, const char *name, int level, int argc,
                 void **argv)
{
    const char *arg0 = argc > 0 && argv[0] != nullptr ? static_cast<const char *>(argv[0]) : "";
    appendLine(std::string(source ? source : "") + "|" + std::to_string(code) + "|" +
               (name ? name : "") + "|" + std::to_string(level) + "|" + std::to_string(argc) +
               "|" + arg0);
    return 0;
}

void evrecClose(void)
{
    appendLine("closed");
}

}  // namespace

#ifdef EVREC_NO_ENTRY
extern "C" int evrec_not_an_entry_point(utility_funcs_t *utils, const char *parameter,
                                        event_plugin_t *record)
#else
extern "C" int event_plugin_initialize(utility_funcs_t *utils, const char *parameter,
                                       event_plugin_t *record)
#endif
{
    gFile = parameter ? parameter : "";
    record->close = evrecClose;
#ifndef EVREC_NO_TRIGGER
    record->trigger = evrecTrigger;
#endif
#if defined(EVREC_FIXED_NAME)
    record->name = utils->copy("evrec-fixed");
#elif !defined(EVREC_NO_NAME)
    record->name = utils->copy(("evrec:" + gFile).c_str());
#endif
#ifdef EVREC_FAIL_INIT
    return 1;
#else
    return 0;
#endif
}
