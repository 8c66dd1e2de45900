-- Desktop sessions over RDP and VNC, and the one accepted RDP server
-- certificate of each device, pinned by its fingerprint.
alter table sessions.sessions
    drop constraint sessions_protocol_check,
    add constraint sessions_protocol_check check (protocol in ('ssh', 'rdp', 'vnc')),
    drop constraint sessions_end_reason_check,
    add constraint sessions_end_reason_check check (end_reason in (
        'operator', 'remote_closed', 'gateway_error', 'auth_failed', 'host_key_mismatch',
        'protocol_error', 'timeout', 'hub_shutdown', 'server_certificate_mismatch'));

-- The subject and end of validity are the device's own words, kept only for
-- the operator to compare: bounded, without control characters.
create table sessions.server_certificates (
    device_id uuid primary key
        constraint server_certificates_device_id_fkey
        references devices.devices (id) on delete cascade,
    fingerprint_sha256 text not null,
    subject text,
    not_after timestamptz,
    first_seen_at timestamptz not null,
    accepted_by uuid not null
        constraint server_certificates_accepted_by_fkey references access.operators (id),
    constraint server_certificates_fingerprint_check
        check (fingerprint_sha256 ~ '^([0-9a-f]{2}:){31}[0-9a-f]{2}$'),
    constraint server_certificates_subject_check check (
        subject is null
        or (char_length(subject) between 1 and 1024 and subject !~ '[[:cntrl:]]')),
    constraint server_certificates_times_finite
        check (isfinite(first_seen_at) and (not_after is null or isfinite(not_after)))
);

grant select, insert on sessions.server_certificates to pelko_runtime;
grant update (fingerprint_sha256, subject, not_after, first_seen_at, accepted_by)
    on sessions.server_certificates to pelko_runtime;
