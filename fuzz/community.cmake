# Community names and the settings file.
orvane_fuzzer(slug LIBS orvane_community)
orvane_fuzzer(settings LIBS orvane_community)
