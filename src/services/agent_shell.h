// The service console: one command of the server's people, its output a file that travels back as a report.
//
// What it shows of settings, environment and records holds no password and no key: values whose name or place
// says that they are secret print as "***".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

struct EX_PCX;

// Codes of the commands; kwd_last closes the table.
enum kwd_cmd : int {
    kwd_cmd_get_commands = 0,
    kwd_cmd_get_handles,
    kwd_cmd_get_handle_count,
    kwd_cmd_get_memory,
    kwd_cmd_get_perf_info,
    kwd_cmd_get_tcp_handles,
    kwd_cmd_get_ini,
    kwd_cmd_get_version,
    kwd_cmd_get_build_info,
    kwd_cmd_get_agent_pid,
    kwd_cmd_get_fts,
    kwd_cmd_get_jobs,
    kwd_cmd_get_events,
    kwd_cmd_get_reports,
    kwd_cmd_get_sockets,
    kwd_cmd_get_pcx_dump,
    kwd_cmd_get_log_dump,
    kwd_cmd_get_trc_dump,
    kwd_cmd_dump,
    kwd_cmd_get_env,
    kwd_cmd_set_ini_param,
    kwd_cmd_set_ftx_param,
    kwd_cmd_set_agent_param,
    kwd_cmd_trace_flush,
    kwd_cmd_abort_agent,
    kwd_cmd_destroy_rtrace_eyec,
    kwd_cmd_get_openfd_count,
    kwd_cmd_get_trace_options,
    kwd_cmd_put_bin,
    kwd_cmd_simulate,
    kwd_last = 30
};

struct agent_command {
    kwd_cmd code;
    const char* name;
    const char* output;  // format of a line, for people; the rows' own code prints
    const char* help;
};
extern const agent_command agent_commands[];

// One job as GET_JOBS shows it.
struct agent_shell_job {
    int ahidnr;
    char status;
    std::string name;
    std::string procid;
};
using agent_shell_job_taker = void (*)(void* place, const agent_shell_job& job);
// What stands above or beside this floor and is handed down; null: shown as empty.
struct agent_shell_sources {
    void (*each_job)(agent_shell_job_taker take, void* place) = nullptr;
    int (*report_count)(EX_PCX* pcx) = nullptr;
};
// Main thread, before the first command.
void agent_shell_set_sources(const agent_shell_sources& sources);

// Runs `request` and writes what it shows into a new file `output_file` of mode 0600. 0, also for an unknown
// command; -1 with errno when there is no file: ENOENT for an empty request, else it could not be made or
// written (logged). Main thread.
int process_agent_shell_command(const char* output_file, const char* request);

// A line into the file, or without one into the log.
void as_print(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "NAME=value" without a secret: the value is "***" where the name says that it is one, and so is the
// password in an address "scheme://user:password@host" and behind "password=" and the like inside of the
// value.
std::string as_clean_line(std::string_view line);
