import { ROWS as shell } from './table/shell';
import { ROWS as boost } from './table/boost';
import { ROWS as optimize } from './table/optimize';
import { ROWS as account } from './table/account';
import { ROWS as catalog } from './table/catalog';
import { ROWS as native } from './table/native';
import { ROWS as own } from './table/own';
import { ROWS as pergame } from './table/pergame';

/** Every translatable text with its six translations; loaded only for non-Russian interfaces. */
export const TABLE: readonly (readonly string[])[] = [...shell, ...boost, ...optimize, ...account, ...catalog, ...native, ...own, ...pergame];
