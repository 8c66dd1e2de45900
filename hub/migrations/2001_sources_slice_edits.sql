-- The edits each stored page of a sync run made to an intake's slice, in
-- page order, until the run's ending or the next claim folds them into the
-- account's sync_state; the account's removal takes them with it.
create table sources.slice_edits (
    seq bigint generated always as identity primary key,
    account_id uuid not null references sources.accounts (id) on delete cascade,
    slice_key text not null,
    edits jsonb not null,
    constraint slice_edits_edits_check check (jsonb_typeof(edits) = 'array')
);

create index slice_edits_account on sources.slice_edits (account_id, seq);

grant select, insert, delete on sources.slice_edits to pelko_runtime;
