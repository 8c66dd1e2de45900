-- Remote-desktop passwords join the SSH kinds.
alter table credentials.secrets drop constraint secrets_kind_check;
alter table credentials.secrets add constraint secrets_kind_check
    check (kind in ('ssh_password', 'ssh_private_key', 'ssh_passphrase',
                    'rdp_password', 'vnc_password'));
