# Writes bitmex-keepalive.service and the template bitmex-keepalive@.service into `output_dir`
# from the one source `template`, for the program at `program` with its documentation in
# `doc_dir`. Used when configuring, for the copies that the tests check, and when installing,
# so that the installed units name the program under the prefix they are installed under.
function(nuvrel_configure_units template output_dir program doc_dir)
    set(NUVREL_PROGRAM "${program}")
    set(NUVREL_DOC_DIR "${doc_dir}")

    set(NUVREL_UNIT_FOR "")
    set(NUVREL_SETTINGS_FILE /etc/bitmex-keepalive/bitmex-keepalive.env)
    set(NUVREL_SECRET_FILE /etc/bitmex-keepalive/api-secret)
    configure_file("${template}" "${output_dir}/bitmex-keepalive.service" @ONLY)

    # One instance per account: bitmex-keepalive@main reads /etc/bitmex-keepalive/main.env.
    set(NUVREL_UNIT_FOR " (account %i)")
    set(NUVREL_SETTINGS_FILE /etc/bitmex-keepalive/%i.env)
    set(NUVREL_SECRET_FILE /etc/bitmex-keepalive/%i.secret)
    configure_file("${template}" "${output_dir}/bitmex-keepalive@.service" @ONLY)
endfunction()
