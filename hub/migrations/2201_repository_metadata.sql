-- What the catalogue keeps of each repository beside its listing: when it was
-- made, its stars, language and size, and its default branch's last commit
-- and number of commits.
alter table projects.repositories
    add column repository_created_at timestamptz,
    add column stars integer constraint repositories_stars_check check (stars >= 0),
    add column primary_language text,
    add column size_kib integer constraint repositories_size_kib_check check (size_kib >= 0),
    add column last_commit_at timestamptz,
    add column commit_count integer
        constraint repositories_commit_count_check check (commit_count >= 0);
