import { useNodesStore } from './nodes';
import { useNoticesStore } from './notices';
import { usePlansStore } from './plans';
import { useTicketsStore } from './tickets';

/** Empties every store that holds something of the signed-in account. */
export function resetAccountData(): void {
  useNoticesStore().reset();
  useTicketsStore().reset();
  useNodesStore().reset();
  usePlansStore().reset();
}
