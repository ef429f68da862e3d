# The credential store's record and its sealed file.
orvane_fuzzer(credential_record LIBS orvane_session)
orvane_fuzzer(credential_payload LIBS orvane_session)
