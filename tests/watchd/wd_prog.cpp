// A stand-in for a supervised program. Each start appends its command line to
// <name>.log in the working directory (the daemon's directory) and its pid to <name>.pid,
// then follows line n of <name>.plan (n = starts so far, the last line repeating):
//   exit N   - exit with status N
//   exit N after FILE K - exit with status N once FILE holds K lines (waits at most 60 s)
//   segv     - die by SIGSEGV
//   hang     - stay running without touching the alive file
//   alive    - stay running, touching the "-A" file every 100 ms
// Before it stays running it changes into its own directory, as the engine does, so a
// relative "-A" path resolves against the data directory for a program started there.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// In a sanitizer build, "segv" must still end the program by the signal itself.
extern "C" const char *__asan_default_options() { return "handle_segv=0"; }

int main(int argc, char **argv)
{
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    std::string line, alive;
    for (int i = 0; i < argc; i++)
        line += (i ? " " : "") + std::string(argv[i]);
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "-A") == 0)
            alive = argv[i + 1];

    int starts = 0;
    {
        std::ifstream in(name + ".log");
        std::string l;
        while (std::getline(in, l))
            starts++;
    }
    std::vector<std::string> plan;
    {
        std::ifstream in(name + ".plan");
        std::string l;
        while (std::getline(in, l))
            if (!l.empty())
                plan.push_back(l);
    }
    {
        std::ofstream(name + ".pid") << getpid();
        std::ofstream log(name + ".log", std::ios::app);
        log << line << "\n";
    }
    std::string step = plan.empty() ? "hang" : plan[starts < static_cast<int>(plan.size()) ? starts : plan.size() - 1];
    std::istringstream words(step);
    std::string verb;
    int code = 0;
    words >> verb >> code;
    std::string after, file;
    int want = 0;
    if (words >> after >> file >> want && after == "after") {
        // Lets a test act only once another program has reached a known point.
        for (int i = 0; i < 600; i++) {
            std::ifstream in(file);
            int n = 0;
            for (std::string l; std::getline(in, l);)
                n++;
            if (n >= want)
                break;
            usleep(100 * 1000);
        }
    }
    if (verb == "exit")
        return code;
    if (verb == "segv") {
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    std::string dir = std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/') + 1);
    if (!dir.empty() && chdir(dir.c_str()) < 0)
        return 2;
    for (;;) {
        if (verb == "alive" && !alive.empty()) {
            FILE *f = fopen(alive.c_str(), "w");
            if (f)
                fclose(f);
        }
        usleep(100 * 1000);
    }
}
