// runctl's commands on the run records and configurations: runs, runs show,
// go --comment, config save/load/diff. Each returns the exit status.
#pragma once

int runctl_runs(int count, char** args);
int runctl_config(int count, char** args);
// go with an optional --comment TEXT; `go` performs the action.
int runctl_go(int count, char** args, int (*go)());
