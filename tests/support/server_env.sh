# Sourced by the shell tests that start the server with a clean environment
# (env -i): clean_server_env holds PATH and, in an instrumented run, the
# sanitizers' options, which the server must keep (the suppressions of reports
# known to be false, where reports go, what ends the process).
clean_server_env=(PATH="$PATH")
for sanitizer_options in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
  if [[ -n ${!sanitizer_options:-} ]]; then clean_server_env+=("$sanitizer_options=${!sanitizer_options}"); fi
done
unset sanitizer_options
