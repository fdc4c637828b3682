# The one-way order of the subsystem libraries, lowest first:
#
#   port <- agent <- trust <- video <- session <- network | input | sound | local <- app
#
# A library links only the libraries below it, and a file of src/<folder>/
# includes only headers of its own folder and of the folders below it. Where
# a lower subsystem needs something of a higher one, the lower one declares
# the small interface it needs and the higher one provides it (wired by the
# entry point). network, input, sound and local stand side by side: none of
# them includes another. `app` is the executable itself: the entry point,
# the roles, the worker and the service; it may include everything.
#
# The include rule is checked before anything compiles (cmake/verifier_couches.cmake):
# an upward or sideways include fails the build, naming the file and the line.

set(ORVANE_DESSOUS_port "")
set(ORVANE_DESSOUS_agent port)
set(ORVANE_DESSOUS_trust agent port)
set(ORVANE_DESSOUS_video trust agent port)
set(ORVANE_DESSOUS_session video trust agent port)
foreach(_s network input sound local)
  set(ORVANE_DESSOUS_${_s} session video trust agent port)
endforeach()
set(ORVANE_DESSOUS_app network input sound local session video trust agent port)
