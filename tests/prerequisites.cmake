# What every test needs from the machine, one line per test: these become its ctest labels, so
# `ctest -LE root` runs exactly the tests that need no root, `ctest -L display` those that start
# an X server, and a skipped test's labels say what it was missing. A test registered anywhere
# (kavro_add_test, add_test, a fuzz target) without a line here stops the configure step.
#   kavro_test_needs(NAME [PREREQUISITE...])     no prerequisite: runs on any machine
# The prerequisites (KAVRO_TEST_PREREQUISITES in cmake/KavroHelpers.cmake):
#   root     root itself: private /tmp or dpkg state, other users' ids, chroot, namespaces;
#            without it the test skips (a case or all of it) or, for the client program tests
#            that need a private /tmp before QtTest starts, fails
#   netns    network namespaces of its own (always with root)
#   display  an X server of its own (Xvfb, a tray host)
#   keyring  a D-Bus session of its own with a Secret Service (gnome-keyring, or the test's
#            stand-in that never answers)
#   kdc      a Kerberos KDC of its own (krb5-kdc)
#   slow     a minute or more in a suite run (measured on a busy machine); ctest starts these first
# Programs the tests run (dnsmasq, wireguard-go, gpg, lintian, ...) come from scripts/setup.sh
# and are not listed.

# bench: the results file the bench appends to
kavro_test_needs(test_bench_results)

# certs, channel, config, profiles
kavro_test_needs(test_x509cert)
kavro_test_needs(test_certificate_loader)
kavro_test_needs(test_channel_catalogue)
kavro_test_needs(test_config_profile_entries)
kavro_test_needs(test_config_document)
kavro_test_needs(test_config_storage)
kavro_test_needs(test_saved_password)
kavro_test_needs(test_profiles)
kavro_test_needs(test_cert_profile)

# ci: scripts/test.sh with stand-ins; ctest's time limits; two configures of a fresh tree
kavro_test_needs(test_ci_phases)
kavro_test_needs(test_time_limits)
kavro_test_needs(test_reconfigure slow)

# client_app
kavro_test_needs(client_app_tray)
kavro_test_needs(client_app_window root display)
kavro_test_needs(client_app_profiles root)
kavro_test_needs(client_app_startup root)
kavro_test_needs(client_app_silent_key_store root display keyring)
kavro_test_needs(client_app_locked_key_store root display keyring)
kavro_test_needs(client_app_colour_scheme)
kavro_test_needs(client_app_window_objects)

# client_core
kavro_test_needs(test_profiles_list_model)
kavro_test_needs(test_app_settings)
kavro_test_needs(test_profile_storage keyring)
kavro_test_needs(test_installation_key_store keyring)
kavro_test_needs(test_key_store_silent_service keyring)
kavro_test_needs(test_gssapi_sso kdc)
kavro_test_needs(test_authorization root kdc)
kavro_test_needs(test_administrator_run root)

# client_widgets
kavro_test_needs(test_profile_authorization)
kavro_test_needs(test_elided_label)
kavro_test_needs(test_profiles_control)
kavro_test_needs(test_profile_editor)
kavro_test_needs(test_two_factor_input)
kavro_test_needs(test_enter_credentials)
kavro_test_needs(test_wireguard_statistics)
kavro_test_needs(test_widgets_screenshot display)
kavro_test_needs(test_widgets_screenshot_ru display)
kavro_test_needs(test_widgets_screenshot_13pt display)
kavro_test_needs(test_widgets_screenshot_dark display)
kavro_test_needs(test_widgets_screenshot_scale2 display)
kavro_test_needs(test_accessibility)
kavro_test_needs(test_dark_scheme)

# device
kavro_test_needs(test_device_vpn_e2e root netns)
kavro_test_needs(test_device_session root netns)

# dns
kavro_test_needs(test_srv_ordering)
kavro_test_needs(test_srv_lookup root netns)

# foundation
kavro_test_needs(test_logger)
kavro_test_needs(test_state_printers)
kavro_test_needs(test_string_helper)
kavro_test_needs(test_file_descriptor)
kavro_test_needs(test_process_executor root)
kavro_test_needs(test_process_executor_timeout)
kavro_test_needs(test_os_specific root)
kavro_test_needs(test_application_lock)
kavro_test_needs(test_agent_translator)
kavro_test_needs(test_local_socket)
kavro_test_needs(test_pipe_server root)
kavro_test_needs(test_command_lines root)
kavro_test_needs(test_utm_url)
kavro_test_needs(test_log_redaction)

# lab_script: the README's first command in a clone, and the lab it starts
kavro_test_needs(test_lab_script root netns display slow)

# net
kavro_test_needs(test_device_write_lanes)
kavro_test_needs(test_queue_turns)
kavro_test_needs(test_interruptible_thread)
kavro_test_needs(test_tunnel_device root netns)
kavro_test_needs(test_routes root netns)
kavro_test_needs(test_dns_config root netns)
kavro_test_needs(test_tunnel_object)
kavro_test_needs(test_network_stand_ins root netns)
kavro_test_needs(test_tun_offload)
kavro_test_needs(test_internet_checksum)

# package
kavro_test_needs(build_deb_package)
kavro_test_needs(test_package root netns slow)
kavro_test_needs(test_systemd_unit_exposure)

# service
kavro_test_needs(test_service_startup root)
kavro_test_needs(test_client_channel root)
kavro_test_needs(test_service_hostile_peers root)
kavro_test_needs(test_systemd_unit)
kavro_test_needs(test_device_vpn_timer)
kavro_test_needs(test_client_connection_messages)

# session
kavro_test_needs(test_ttl_counter)
kavro_test_needs(test_dialogue_guards)
kavro_test_needs(test_utm_authorization root netns)
kavro_test_needs(test_user_session_e2e root netns kdc slow)
kavro_test_needs(test_answer_timeout root netns)
kavro_test_needs(test_utm_dialogue)
kavro_test_needs(test_utm_channel)

# smoke
kavro_test_needs(test_translations)
kavro_test_needs(test_program_command_lines root)

# tls_e2e, tlsconnection
kavro_test_needs(test_tls_e2e root netns kdc slow)
kavro_test_needs(test_websocket_session)
kavro_test_needs(test_ws_frames)
kavro_test_needs(test_peer_text_logs)
kavro_test_needs(test_tls_connection root netns slow)

# update
kavro_test_needs(test_update_manager root netns)
kavro_test_needs(test_self_update_e2e root netns slow)
kavro_test_needs(test_installer_run)
kavro_test_needs(test_package_signature root)
kavro_test_needs(test_debian_version)
kavro_test_needs(test_installer_tool root)

# wgengine, wireguard, wireguard_e2e
kavro_test_needs(test_wgengine_crypto)
kavro_test_needs(test_crypto_lanes)
kavro_test_needs(test_wgengine_session)
kavro_test_needs(test_wgengine_timers)
kavro_test_needs(test_wgengine_batch)
kavro_test_needs(test_wgengine_interop root netns)
kavro_test_needs(test_wireguard_stats_json)
kavro_test_needs(test_tunnel_state_filter)
kavro_test_needs(test_wireguard_keys)
kavro_test_needs(test_wireguard_tunnel root netns)
kavro_test_needs(test_receive_coalescing)
kavro_test_needs(test_wireguard_e2e root netns slow)
kavro_test_needs(test_network_changes_undone root netns slow)

# ztna
kavro_test_needs(test_property_list)
kavro_test_needs(test_antivirus_readers root)
kavro_test_needs(test_topic_handlers)
kavro_test_needs(test_ztna_handler)

# fuzz targets (the fuzz build only)
kavro_test_needs(fuzz_wgengine_decapsulate)
kavro_test_needs(fuzz_wgengine_session)
kavro_test_needs(fuzz_json_lines)
kavro_test_needs(fuzz_config_document)
kavro_test_needs(fuzz_property_list)
kavro_test_needs(fuzz_srv_answer)
kavro_test_needs(fuzz_ws_frames)
kavro_test_needs(fuzz_utm_dialogue)
kavro_test_needs(fuzz_tun_offload)
kavro_test_needs(fuzz_ztna_requests)
kavro_test_needs(fuzz_certificate_file)
kavro_test_needs(fuzz_networksetup_state)
kavro_test_needs(fuzz_package_members)
kavro_test_needs(fuzz_client_requests)
kavro_test_needs(fuzz_service_messages)
kavro_test_needs(fuzz_change_records)
kavro_test_needs(fuzz_tool_output)
